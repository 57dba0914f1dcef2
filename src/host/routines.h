// The five .Call routines registered at load, exported under their own names
// (everything else in the library is hidden).
#pragma once

#include <Rinternals.h>

#pragma GCC visibility push(default)
extern "C" {
SEXP KRV_PGEN_Geno_Import(SEXP read_call, SEXP nallele_call, SEXP dosage, SEXP variant_cell,
                          SEXP allele_cell, SEXP variant_index, SEXP env, SEXP root, SEXP start,
                          SEXP count, SEXP progress_conn, SEXP verbose);
SEXP KRV_SetJobStatus(SEXP job, SEXP jobs);
SEXP KRV_PGEN_Writer_Open(SEXP fileName, SEXP sampleCount, SEXP variantCount, SEXP phased,
                          SEXP maxAlleles);
SEXP KRV_PGEN_Writer_Block(SEXP writer, SEXP genotype, SEXP phase, SEXP alleleCounts,
                           SEXP ploidy);
SEXP KRV_PGEN_Writer_Close(SEXP writer, SEXP finish);
}
#pragma GCC visibility pop
