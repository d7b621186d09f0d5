// Entry point: start-up steps in order, serve, wait for a signal, shut down.
int main() { return 0; }
