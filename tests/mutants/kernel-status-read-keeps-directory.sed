# file: src/kernel.cpp
# fault: The status read goes on through the directory held since start-up instead of opening and checking the path anew, so a way swapped or given away later is never found out.
/opened and checked anew: the probe finds a new directory too/d
