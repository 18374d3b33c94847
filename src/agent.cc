namespace agent { int agent_entry(int, char**) { return 0; } }
