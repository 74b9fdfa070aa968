#include "core/startup.h"

int main(int argc, char** argv) { return agent::core::AgentMain(argc, argv); }
