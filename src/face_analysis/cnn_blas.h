// The two BLAS routines the CNN engine uses, behind a swappable table so tests can run the
// same layers on plain loops. The default is OpenBLAS (serial build: deterministic, and the
// engine runs on the caller's capture thread).
#pragma once

#include <cstdint>

namespace mvs {

struct CnnBlas {
  // Row-major C (M x N) = alpha * A (M x K) * op(B) + beta * C; op(B) is B (K x N), or B^T
  // (B stored N x K) when transB.
  void (*sgemm)(bool transB, int32_t M, int32_t N, int32_t K, float alpha, const float* A, const float* B,
                float beta, float* C);
  // y += alpha * x over n values.
  void (*saxpy)(int32_t n, float alpha, const float* x, float* y);
};

// OpenBLAS through CBLAS.
CnnBlas cnn_openblas();
// The table the engine calls now.
const CnnBlas& cnn_blas();
// Replaces the table for the whole process; not for use while a network runs.
void cnn_set_blas(const CnnBlas& blas);

}  // namespace mvs
