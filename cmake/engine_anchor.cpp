// The shared engine of the test tree has no code of its own: the linker
// takes every engine library into it whole (cmake/Targets.cmake).
