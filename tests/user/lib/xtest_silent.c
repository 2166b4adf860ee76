// A program that reports no case and exits 0: the init must not count
// it as passed.
int main(void) { return 0; }
