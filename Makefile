# Two entry points: `make run` boots the image on the emulated board with the
# serial console on this terminal; `make test` builds and runs every test.
# Both install what they need on a fresh Debian machine first. `make bench`
# boots the benchmark suites and prints their table (instructions per
# operation under -icount, and each path's floor). Long runs carry the ctest
# label "soak" (fuzzing also "fuzz"): `make test` skips them, `make soak`
# runs them all and `make fuzz` only the fuzzers.
BUILD ?= build
JOBS ?= $(shell nproc)
# Where the boot monitor places the RAM image (XUMEL_INITRD_ADDR in cmake/user.cmake).
INITRD_ADDR = 0x04000000

.PHONY: all setup build run test bench soak fuzz clean

all: build

setup:
	@sh tools/setup-host.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD)

# The user network's TFTP server serves $(BUILD)/tftp (the README as "README").
run: build
	mkdir -p $(BUILD)/tftp && cp README.md $(BUILD)/tftp/README
	python3 tests/tools/run_board.py --interactive --icount "" \
	  --kernel $(BUILD)/xumel.elf --dtb $(BUILD)/dts/board.dtb --bdinfo $(BUILD)/bdinfo.bin \
	  --load $(BUILD)/initramfs/product.cpio.gz@$(INITRD_ADDR) --pflash $(BUILD)/flash.img \
	  --net user --tftp $(BUILD)/tftp

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE soak

soak: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L soak

fuzz: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L fuzz

bench: build
	ctest --test-dir $(BUILD) -L bench --output-on-failure -j $(JOBS)
	@python3 tests/tools/bench_table.py $(BUILD)

clean:
	rm -rf $(BUILD)
