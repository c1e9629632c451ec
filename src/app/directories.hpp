#pragma once
// Finding (or creating) the static and templates directories at start-up.
