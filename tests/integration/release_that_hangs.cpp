// A release's program, compiled, that passes the installer's start check
// (it answers its version) and then hangs without ever confirming that it
// runs: its processes are this very file, as the real program's are.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--update-check") == 0) {
        puts("0.1.8");
        return 0;
    }
    for (;;) pause();
}
