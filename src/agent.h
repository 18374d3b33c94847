#pragma once
namespace agent {
int agent_entry(int argc, char** argv);
}
