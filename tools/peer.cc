// The scripted peer: being written.
int main() { return 2; }
