# file: src/log.cpp
# fault: The log's time stamp shows the month where the minutes belong ("[11:12:05]" at 11:40:05 in December), a %m for %M.
s/"%H:%M:%S"/"%H:%m:%S"/
