// The shared simulator library (libselftune_sim.so): its code comes from the internal libraries linked in
// whole; this file only gives the target a source of its own.
