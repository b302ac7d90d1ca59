# file: src/commands.cpp
# fault: MODE takes any word, not only phone and gaming.
s/return word == PHONE_MODE || word == GAMING_MODE;/return !word.empty();/
