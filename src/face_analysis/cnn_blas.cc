#include "face_analysis/cnn_blas.h"

#include <cblas.h>

namespace mvs {
namespace {

void openblasSgemm(bool transB, int32_t M, int32_t N, int32_t K, float alpha, const float* A, const float* B,
                   float beta, float* C) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha, A, K, B,
              transB ? K : N, beta, C, N);
}

void openblasSaxpy(int32_t n, float alpha, const float* x, float* y) { cblas_saxpy(n, alpha, x, 1, y, 1); }

// Never destroyed: a forward pass may still run on a worker as the process exits.
CnnBlas& current() {
  static auto* blas = new CnnBlas(cnn_openblas());
  return *blas;
}

}  // namespace

CnnBlas cnn_openblas() { return CnnBlas{openblasSgemm, openblasSaxpy}; }

const CnnBlas& cnn_blas() { return current(); }

void cnn_set_blas(const CnnBlas& blas) { current() = blas; }

}  // namespace mvs
