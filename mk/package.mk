# `make package`: the Debian package (binary, man page, systemd unit, examples, /etc/tovix conffiles),
# built by CPack in a release build of its own. The .deb lands in $(PACKAGE_BUILD).
PACKAGE_BUILD ?= $(BUILD)-package

.PHONY: package

package:
	@sh scripts/deps.sh dpkg-dev
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIX_TESTS=OFF \
		-DCMAKE_INSTALL_PREFIX=/usr -DTOVIX_INSTALL_CONFIG=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target tovix
	@cd $(PACKAGE_BUILD) && cpack -G DEB
