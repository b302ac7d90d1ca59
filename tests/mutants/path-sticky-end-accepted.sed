# file: src/trusted_path.cpp
# fault: A sticky directory that others may write is accepted as the kernel directory itself, not only passed through.
s/if (directory \&\& others_write \&\& (ends_walk || !sticky)) return/if (directory \&\& others_write \&\& !sticky) return/
