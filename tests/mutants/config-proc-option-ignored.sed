# file: src/config.cpp
# fault: --proc= is ignored; only QUELVARK_PROC sets the kernel directory.
s/            config.proc_base = value;/            (void)value;/
