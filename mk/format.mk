# The house style lives in .clang-format.
#   make format         rewrites every C++ file in the house style
#   make format-check   fails, naming the files, when any file is not in the house style
CLANG_FORMAT ?= clang-format
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

.PHONY: format format-check

format:
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@status=0; for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run -Werror "$$f" >/dev/null 2>&1 || { echo "not formatted: $$f"; status=1; }; \
	done; \
	if [ $$status = 0 ]; then echo "format: every file in the house style"; fi; exit $$status
