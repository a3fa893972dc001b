// Device start-up: everything between registering the model table and
// starting the runtime modules' tasks.
#pragma once

// Brings the device up to the point where every runtime module has run its
// init hook (settings loaded first).  Never stops on a failed step: each step
// logs its own failure and start-up goes on.
void system_init();
