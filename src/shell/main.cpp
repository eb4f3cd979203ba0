#include "shell/shell_app.h"

int main() { vesperon::run_shell(); }
