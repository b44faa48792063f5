// The stand-in source of a test that is compiled into its folder's program
// (cmake/Targets.cmake, quarn_test); never built.
