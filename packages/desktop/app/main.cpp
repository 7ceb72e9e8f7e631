/*
 * Hands control to program::run and returns its result as exit status.
 */
#include "app/program.hpp"

int main() { return program::run(); }
