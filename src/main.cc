/*
 * Hands the process arguments to agent_entry and exits with its result.
 */
#include "agent.h"

int main(int argc, char** argv) { return agent::agent_entry(argc, argv); }
