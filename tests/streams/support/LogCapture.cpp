// The core tests' log capture, shared rather than copied.
#include "core/support/LogCapture.cpp"
