#pragma once
// The SDK's fatal precondition checks. Each answers false while the condition holds; a
// broken condition prints exactly one line "<file>:<line>: <message>\n" and aborts.
//
// - PVAssertCondition prints to standard error; the whole SDK uses it.
// - DBAssertCondition prints to standard output; the registry's initialiser uses it.
// Both flush their stream before aborting, so the line survives a pipe or a file.
//
// `file` is the source file's short name as the product reports it ("DBRegistry").

bool PVAssertCondition(bool condition, const char* message, const char* file, int line);
bool DBAssertCondition(bool condition, const char* message, const char* file, int line);
