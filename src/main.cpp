// Entry point; replaced by the shell's start-up code.
int main() { return 0; }
