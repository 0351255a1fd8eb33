/*
 * Hands the process arguments to qv::run and returns its exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return qv::run(argc, argv); }
