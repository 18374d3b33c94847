/* Interception library. For now it only has to load cleanly wherever it is
 * preloaded (the debug server and the workload); MPI interception comes
 * with its own change. */
void qarvo_placeholder(void) {}
