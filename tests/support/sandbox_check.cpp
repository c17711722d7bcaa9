// Exits 0 inside tests/sandbox; anywhere else the check linked in (sandbox_only.cpp) refuses
// before main. The suite's Python programs that write system paths ask it before they start, so
// the rule lives in one place.
int main() { return 0; }
