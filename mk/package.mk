# `make package`: the Debian package (binary, man page, systemd units, examples, /etc/tovix
# conffiles, copyright and changelog), built by CPack in a release build of its own without the
# tests, hardened as Debian builds its packages (dpkg-buildflags). The .deb lands in $(PACKAGE_BUILD).
PACKAGE_BUILD ?= $(BUILD)-package

.PHONY: package

package:
	@sh scripts/deps.sh dpkg-dev
	@export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIX_TESTS=OFF \
		-DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
		-DCMAKE_INSTALL_PREFIX=/usr -DTOVIX_DEBIAN_PACKAGE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	@cd $(PACKAGE_BUILD) && cpack -G DEB
