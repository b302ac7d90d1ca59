# file: src/classify/plevo_classify.cpp
# fault: A process name containing "camera" yields paintr with the mode gaming instead of phone.
s/^    {"camera", "paintr", PHONE},$/    {"camera", "paintr", GAMING},/
