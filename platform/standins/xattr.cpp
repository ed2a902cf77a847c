// Stand-in for macOS `xattr`: there is no quarantine attribute here to remove, so every call
// (the updater's `xattr -dr com.apple.quarantine BUNDLE`) succeeds without doing anything.
int main() { return 0; }
