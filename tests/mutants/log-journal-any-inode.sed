# file: src/log.cpp
# fault: Any file on the journal's device counts as the journal, so a redirected standard error gets priorities.
s/ && st.st_ino == id->inode;$/ \&\& st.st_ino != 0;/
