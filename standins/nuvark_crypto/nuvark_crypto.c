int GetChar(const char* work_dir, char* buf, int len) { (void)work_dir; (void)buf; (void)len; return -1; }
