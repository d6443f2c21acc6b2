// On-screen overlays of the encoded streams. Fixed texts and logos of a stream
// are drawn once into one full-picture region per stream (the static layer,
// slots 0 and 1); the scrolling text or the clock of a group's main stream is
// redrawn with every frame of encoder channel 0 into a smaller region (the
// dynamic layer, slot 2). The main loop builds, the fan-out applies and
// updates, the group restart and the web settings handler reset: all of it
// under one lock.
#pragma once

// Clears the built state, destroys the dynamic regions and forgets every
// rendered text, so the next pass or restart draws the layers again.
void DestroyOsdRegions();
// Renders the static layer of all 16 streams, the scrolling texts and the
// clocks (once until DestroyOsdRegions).
void BuildStaticOsd();
// The static region of a stream at its encode size; after its encoder starts.
void CreateOsdRegion(int group, int stream);
// Before the stream's encoder stops.
void DestroyOsdRegion(int group, int stream);
// Sets every stream's static layer on its region (once per build); called on
// the parameter-set records of encoder channel 0.
void ApplyStaticOsd();
// Scrolls the texts and refreshes the clocks; every record of encoder channel 0.
void UpdateDynamicOsd();
// The dynamic region of a group for its main stream's first overlay item; 0 or -1.
int CreateDynamicOsdRegion(int group, int stream);
void DestroyDynamicOsd(int group, int stream);
