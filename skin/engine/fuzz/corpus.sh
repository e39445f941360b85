# The fuzzers' fixed corpus, for scripts/test (replayed) and scripts/fuzz
# (where fuzzing starts): sourced, not run.
#
#   kada_skin_fuzz_corpus BUILD_FUZZ_DIR
#
# compiles every .skin source of the tree into BUILD_FUZZ_DIR/seeds (made
# afresh, so nothing of an earlier run stays in), copies the sources into
# BUILD_FUZZ_DIR/sources, and sets the folders of each fuzzer's inputs in
# kada_skin_parse_corpus and kada_skin_compile_corpus: those two and every
# input that ever found a fault, kept in skin/engine/fuzz/faults/parse and
# .../compile.
kada_skin_fuzz_corpus() {
	local out=$1 faults=skin/engine/fuzz/faults
	local sources
	mapfile -t sources < <(find . -name '*.skin' -not -path './build*' | sort)
	rm -rf "$out/seeds" "$out/sources"
	"$out/kada-skin-fuzz-seeds" "$out/seeds" "${sources[@]}"
	mkdir -p "$out/sources"
	cp "${sources[@]}" "$out/sources/"
	kada_skin_parse_corpus=("$out/seeds")
	kada_skin_compile_corpus=("$out/sources")
	[ -d "$faults/parse" ] && kada_skin_parse_corpus+=("$faults/parse")
	[ -d "$faults/compile" ] && kada_skin_compile_corpus+=("$faults/compile")
	return 0
}
