#pragma once
// LarkspanTestInput — a user's hands for the end-to-end tests: lines read from a named pipe
// become touches and keys on the running player, delivered through the same path as the
// mouse (so the screen's gesture recognizers decide what they mean, as for a user). Built
// into `larkspan` only with the test build switch (LK_TEST_CRASH), like the crash on demand.
//
//   LARKSPAN_TEST_INPUT=/path/to/fifo
//
// One command a line:
//   tap CONTROL [SECONDS]   touch down on the control's centre, up after SECONDS (0.05)
//   doubletap CONTROL       two taps 0.1 s apart
//   taptext TEXT            a tap on the visible label that shows TEXT (a picker's row)
//   key space               the space bar
//   screenshot PATH         the screen as it is now, as a PNG file
//   report                  logs what the player holds now (below)
//   record SECONDS PATH     keeps the next SECONDS of what the output unit renders (what its
//                           device plays, or what a host in another process pulls from it) and
//                           writes them to PATH as a 16-bit stereo WAVE file
//                           (LarkspanTestRecorder); answered once recording has begun, then
//                           "larkspan: test recorded: PATH" once the file is written, or
//                           "larkspan: test recording failed: PATH"
//   analytics event NAME [KEY=VALUE ...]   the app logs an event (digits-only values as
//                           integers, others as strings)
//   analytics property NAME [VALUE]        sets a user property, or removes it without VALUE
//   analytics collection on|off            switches analytics collection (kept across launches)
//   analytics properties    the user properties analytics holds, internal ones included:
//                           "larkspan: test analytics properties: NAME=VALUE ..." (strings
//                           quoted); asked behind the analytics calls made before it, so it
//                           answers once they were handled
// CONTROL is one of: play, rewind, fastForward, speedUp, speedDown, pitchUp, pitchDown,
// loop, loopA, loopB, mark, songs, header, tools, export, transientLock, autoBypass (the
// engine's switches).
//
// Each command is answered on the console once its touches are over and the recognizers'
// waits (a double tap's) have passed: "larkspan: test input done: <command>", or
// "larkspan: test input not understood: <command>". "report" answers
// "larkspan: test report: pos=P speed=S pitch=C loop=L in=I out=O markers=M1,M2,... loaded=B
// output=R idle=N transientLock=T autoBypass=A busconnected=K busmuted=U background=G title=T"
// with the engine's position and loop points (1/256 frame), the speed (percent), the pitch
// (cents), the markers (1/256 frame), whether a song is open, whether the output runs and how
// many idle blocks it rendered in a row, the engine's two switches (1 on), whether the bus
// sender port is connected through the hub's graph and mutes its own output (-1 each without
// a bus controller), whether the application is in the background, and the title shown (the
// rest of the line).
void installLarkspanTestInput();
