#include "shell/qt_run.hpp"

int main() { return quenlark_desktop::run(); }
