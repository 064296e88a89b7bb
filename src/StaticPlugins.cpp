// Registers every plugin the program can create by name, before main runs.
// The plugins join as their components are built.
