#pragma once

#include "wire_protocol.h"

// Where a client finds the daemon's socket: `path` unless null, else `env_value`
// ($QUELVARK_SOCK) unless null or empty, else the build's default. libquelvark and quelvarkctl
// both choose it so.
inline const char* socket_path_from(const char* path, const char* env_value) {
    if (path) return path;
    return env_value && *env_value ? env_value : DEFAULT_SOCK_PATH;
}
