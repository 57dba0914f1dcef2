// Every .Call routine registered at load (src/init_r.cpp), declared once: the five
// routines exported under their own names, then the native helpers of the R
// functions (everything else in the library is hidden).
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

extern "C" {
// The writer (pgen/writer_state_r.cpp, pgen/compact_r.cpp). TRUE for a live writer,
// FALSE for a closed one, NA for any other object.
SEXP korvane_writer_is_open(SEXP writer);
// Variants written so far; NA for anything but a live writer.
SEXP korvane_writer_written(SEXP writer);
// The kind of the last failure of a writer routine or the import, with the system's
// reason (host/routine_failure_r.cpp).
SEXP korvane_routine_failure();
// Turns the compact mode of an open writer on (TRUE) or off; returns R NULL.
SEXP korvane_writer_set_compact(SEXP writer, SEXP compact);
// The number of records written so far whose main track is form 2 or 3; NA once closed.
SEXP korvane_writer_base_diff_count(SEXP writer);
// Dosages (pgen/dosage_r.cpp): turns the dosage mode of an open writer that has
// written no variant yet on (TRUE; FALSE leaves a writer without it as it is), and
// tells whether a double vector holds a finite value that is not a whole number.
SEXP korvane_writer_set_dosage(SEXP writer, SEXP dosage);
SEXP korvane_has_fractional_dosage(SEXP values);

// Block intake (pgen/block_input_r.cpp). Writes variants [first, first + count) of a
// 2 x samples x variants allele array (raw, integer, logical or double); phase NULL,
// raw or logical samples x variants; haploidRule NULL or list(kind per variant, male
// per sample). Both return the fault record and the count of half-missing calls
// written as missing.
SEXP korvane_write_allele_block(SEXP writer, SEXP genotype, SEXP first, SEXP count,
                                SEXP alleleCounts, SEXP phase, SEXP haploid, SEXP haploidRule);
// Writes variants [first, first + count) of a dosage matrix: 0/1/2 and NA, or on a
// writer in dosage mode a double matrix of fractional ALT dosages in [0, 2].
SEXP korvane_write_dosage_block(SEXP writer, SEXP dosage, SEXP variantsInRows, SEXP first,
                                SEXP count, SEXP alleleCounts, SEXP haploidRule);

// The genotype-file reader of read_pgen() and pgen_import() (read/pgen_reader_r.cpp):
// an open reader behind a tagged external pointer, checked against the tables.
SEXP korvane_pgen_open(SEXP path, SEXP variant_count, SEXP sample_count, SEXP allele_counts,
                       SEXP variant_ids, SEXP plink1);
SEXP korvane_pgen_close(SEXP reader);
// c(phase, dosage, phased_dosage): which tracks the file's records carry.
SEXP korvane_pgen_tracks(SEXP reader);
// The samples (1-based, in output order; NULL: all) every later read returns.
SEXP korvane_pgen_select_samples(SEXP reader, SEXP samples);
// Allele pairs and phase flags of the 1-based variants, into given buffers or new ones.
SEXP korvane_pgen_read_calls(SEXP reader, SEXP variants, SEXP with_phase, SEXP genotype,
                             SEXP phase);
// Copies of the first ALT (integer), or ALT dosages where stored (double).
SEXP korvane_pgen_read_dosages(SEXP reader, SEXP variants, SEXP as_double);
// The two calls the import evaluates per variant: the allele count from the table,
// and the copies of one allele written into `dosage` in place.
SEXP korvane_pgen_allele_count(SEXP state);
SEXP korvane_pgen_read_copies(SEXP state);

// The phased import (import/phased_import_r.cpp, import/progress_handle_r.cpp): a
// block of calls read and appended to the container's genotype nodes, and the
// progress reporter of its R loop.
SEXP korvane_append_container_calls(SEXP root, SEXP reader, SEXP first, SEXP count,
                                    SEXP planesBefore);
SEXP korvane_progress_start(SEXP total, SEXP connection, SEXP verbose);
SEXP korvane_progress_forward(SEXP pointer, SEXP step);

// Dosages in the container (import/dosage_import_r.cpp, export/dosage_export_r.cpp,
// container/stored_dosages_r.cpp): the dosage tracks of a run of variants appended
// to the dosage nodes; a block of a container with dosages written; the
// dosages of selected variants and samples read into a double matrix.
SEXP korvane_append_container_dosages(SEXP root, SEXP reader, SEXP first, SEXP count);
SEXP korvane_pgen_skip_phased_dosages(SEXP reader, SEXP first, SEXP count);
SEXP korvane_write_container_dosage_block(SEXP writer, SEXP root, SEXP firstValue,
                                          SEXP firstFlag, SEXP planes,
                                          SEXP alleleCounts, SEXP dosageCounts,
                                          SEXP firstCarrier, SEXP firstUnit);
SEXP korvane_read_container_dosages(SEXP root, SEXP result, SEXP variants, SEXP planes,
                                    SEXP dosageCounts, SEXP sampleCount, SEXP samples,
                                    SEXP bufferBytes, SEXP firstColumn);

// The container layout (container/plane_layout_r.cpp): the planes each variant of
// the allele counts takes, without a filler plane.
SEXP korvane_container_plane_counts(SEXP alleleCounts);

// pgen_export() (export/export_r.cpp): writes the variants of one block from the
// container whose root node object is `root`, given their plane and allele counts
// and the block's first value in genotype/data (0-based); for a phased fileset also
// the block's first flag in phase/data (0-based), else NULL.
SEXP korvane_write_container_block(SEXP writer, SEXP root, SEXP firstValue, SEXP firstFlag,
                                   SEXP planes, SEXP alleleCounts);

// read_container() (container/stored_calls_r.cpp): fills `genotype` (2 x selected
// samples x variants integer array, or a selected samples x variants matrix of
// alternate-allele copies) and `phase` (NULL or a logical selected samples x variants
// matrix) with the calls of the 1-based `variants` and `samples` (NULL: all) of the
// container whose root node object is `root`, given the plane and allele counts of
// every stored variant; `columns` (NULL: in order) places variant j in column
// columns[j] (1-based) of a result that several containers fill.
SEXP korvane_read_container_calls(SEXP root, SEXP genotype, SEXP phase, SEXP variants, SEXP planes,
                                  SEXP alleleCounts, SEXP sampleCount, SEXP samples,
                                  SEXP bufferBytes, SEXP columns);

// Publishing files written under temporary names (host/file_publish_r.cpp). Each
// returns its value, or on failure a list (kind, message, reason) for the R layer
// to raise. The stem of this run's temporary names for the file name `base`:
SEXP korvane_temporary_stem(SEXP base);
// Syncs `from`, renames it to `to` (without replacing unless `replace`), syncs `dir`.
SEXP korvane_publish_file(SEXP from, SEXP to, SEXP dir, SEXP replace);
// Puts a fileset in place as a unit: the names in `dir` of its temporary files, its
// final files and the aside names of the old ones, in .pgen, .pvar, .psam order.
SEXP korvane_publish_fileset(SEXP dir, SEXP base, SEXP parts, SEXP finals, SEXP asides,
                             SEXP replace, SEXP wait_seconds);
// Rolls back a dead run's journal of `base` and, with `remove_leftovers`, deletes
// dead runs' temporary files; FALSE when a live process holds the prefix.
SEXP korvane_recover_prefix(SEXP dir, SEXP base, SEXP remove_leftovers);
// Joining filesets (concat/concat_r.cpp): writes the joined .pgen of the inputs
// to a part; returns the variants written and the records re-encoded.
SEXP korvane_concat_pgen(SEXP paths, SEXP alleleCounts, SEXP sampleCount, SEXP partPath,
                         SEXP targetPath, SEXP reporter, SEXP variantNames);
// pgen_concat()'s .pvar side (concat/concat_r.cpp): one input's body scanned for
// the join's checks, and the joined file written from the bodies as they are.
SEXP korvane_scan_pvar(SEXP path, SEXP offset, SEXP columns);
SEXP korvane_write_joined_pvar(SEXP header, SEXP paths, SEXP offsets, SEXP part, SEXP target);
}
