// An empty program, linked as `tolvo` is: the page faults every program of
// that kind takes, which bench/run holds tolvo's start-up against.
int main() { return 0; }
