# `make image`: the OCI image tovix:VERSION (FROM scratch, see packaging/Containerfile), built with
# buildah or podman from a release build of its own. Containers' own configuration applies; give
# CONTAINERS_CONF / CONTAINERS_STORAGE_CONF to build into other storage.
IMAGE_BUILD ?= $(BUILD)-image

.PHONY: image

image:
	@sh scripts/deps.sh buildah
	@cmake -S . -B $(IMAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIX_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(IMAGE_BUILD) -j $(JOBS) --target tovix
	@sh packaging/image.sh $(IMAGE_BUILD)/tovix \
		"$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(IMAGE_BUILD)/CMakeCache.txt)" $(IMAGE_BUILD)/image
