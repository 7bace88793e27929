// The translation unit that builds the test programs' precompiled
// GoogleTest header; it has no code of its own.
