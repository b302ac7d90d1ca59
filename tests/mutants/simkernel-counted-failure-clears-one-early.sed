# file: tools/simkernel/sim_module.cpp
# fault: A FAIL fault with a COUNT on a file's writes clears itself one write early (after COUNT - 1 failures).
s/^        if (faults.fail_left > 0 && --faults.fail_left == 0) faults.fail_errno = 0;$/        if (faults.fail_left > 0 \&\& --faults.fail_left == 1) faults.fail_errno = 0;/
