#include "helper.hpp"

int main(int argc, char** argv) { return remote_helper::main_entry(argc, argv); }
