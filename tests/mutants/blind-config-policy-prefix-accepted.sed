# file: src/config.cpp
# fault: QUELVARK_POLICY=ownerx or openly passes as a known policy (and means open), so a misspelt policy fails open instead of stopping the start with status 2.
s/^    config\.policy_known = word == "open" || word == "owner";$/    config.policy_known = word.starts_with("open") || word.starts_with("owner");/
