# file: src/process.cpp
# fault: The start time is read from the field before it.
s/FIELDS_BEFORE_START_TIME = 19;/FIELDS_BEFORE_START_TIME = 18;/
