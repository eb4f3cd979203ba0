/*
 * Passes the arguments to run_shell, which ends the process itself.
 */
#include "shell/shell_app.h"

int main(int argc, char** argv) { vesperon::run_shell(argc, argv); }
