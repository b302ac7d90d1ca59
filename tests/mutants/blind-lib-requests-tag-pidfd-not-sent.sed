# file: src/lib/requests.cpp
# fault: TAG requests never carry their pidfd: quelvark_tag_pidfd and quelvark_tag_self send the number alone, so the daemon acts by number (a descriptor that is no pidfd gives OK instead of ERR bad descriptor; another namespace's pid is refused).
/quelvark_result tag_request(/,/^}$/ s/^    return ask(conn, line\.view(), pidfd);$/    return ask(conn, line.view(), -1);/
