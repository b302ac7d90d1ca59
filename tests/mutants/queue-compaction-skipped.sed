# file: src/pending.cpp
# fault: Dropping superseded actions moves the kept ones the wrong way, losing actions behind a dropped one.
s/if (kept != index) {/if (kept == index) {/
