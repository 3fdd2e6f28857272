/* The randomness tests of the crypto module's random generator: one bit sequence tested
 * fifteen ways, and the sample self test. Not re-entrant: one call at a time per process. */
#ifndef MERQ_RANDOMNESS_H
#define MERQ_RANDOMNESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the tests that mask selects (bit i - 1 selects test i, i = 1 .. 15) on the bytes of data,
 * most significant bit first, and sets results[i] to 1 (pass) or 0 (fail) for i = 1 .. 15;
 * results holds 16 flags and results[0] stays 1. Tests that did not run are judged on the
 * p-values of their last run. bytes must be below 2^28.
 * Returns 0, MERQ_CM_ERR_MEMORY (also for bytes = 0) or MERQ_CM_ERR_INPUT. */
uint32_t MERQ_CM_Random_Test(uint64_t mask, const unsigned char* data, uint64_t bytes, uint64_t* results);

/* Draws count samples of 125,000 bytes from the module's generator, runs all fifteen tests on
 * each and counts the samples that pass each p-value (a test with several p-values has one count
 * per value). Prints each test's smallest count and logs the tests with a count below the
 * threshold for count samples (981 for 1000). reserved is not used. Returns 0,
 * MERQ_CM_ERR_SELFTEST when a test is below the threshold, MERQ_CM_ERR_INPUT for count = 0,
 * MERQ_CM_ERR_MEMORY, or the generator's status. Samples are tested on every core; the results
 * are those of one thread. */
uint32_t MERQ_CM_GenRandom_SelfTest(uint64_t count, uint64_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* MERQ_RANDOMNESS_H */
