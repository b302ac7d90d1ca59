# file: src/lib/reply_reading.cpp
# fault: The reply "ERR bad descriptor" is read as QUELVARK_ERR_NO_SUCH_PROCESS instead of QUELVARK_ERR_BAD_DESCRIPTOR.
s/^    {reply_line(BAD_DESCRIPTOR_REPLY), QUELVARK_ERR_BAD_DESCRIPTOR},$/    {reply_line(BAD_DESCRIPTOR_REPLY), QUELVARK_ERR_NO_SUCH_PROCESS},/
