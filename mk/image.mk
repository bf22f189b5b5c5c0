# `make image`: the OCI image tovix:VERSION (FROM scratch, see packaging/Containerfile), built with
# buildah or podman from release builds of its own: a manifest list of the host's image and the
# arm64 one, cross-compiled as `make test-arm64` does (mk/arm64.mk). Containers' own configuration
# applies; give CONTAINERS_CONF / CONTAINERS_STORAGE_CONF to build into other storage.
IMAGE_BUILD ?= $(BUILD)-image
IMAGE_ARM64_BUILD ?= $(IMAGE_BUILD)-arm64
IMAGE_RELEASE = -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIX_TESTS=OFF $(CMAKE_FLAGS)

.PHONY: image

image: arm64-deps
	@sh scripts/deps.sh buildah
	@cmake -S . -B $(IMAGE_BUILD) $(IMAGE_RELEASE) >/dev/null
	@cmake --build $(IMAGE_BUILD) -j $(JOBS) --target tovix
	@cmake -S . -B $(IMAGE_ARM64_BUILD) $(IMAGE_RELEASE) \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) >/dev/null
	@cmake --build $(IMAGE_ARM64_BUILD) -j $(JOBS) --target tovix
	@sh packaging/image.sh $(IMAGE_BUILD)/tovix \
		"$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(IMAGE_BUILD)/CMakeCache.txt)" $(IMAGE_BUILD)/image \
		$(IMAGE_ARM64_BUILD)/tovix
