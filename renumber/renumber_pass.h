#pragma once

namespace tarnwick {

// Renames the work part's p-numbered expressions to p0, p1, p2 ... in the host's order,
// keeping a number that a later candidate already holds, reports every rename in the
// listing window and updates the model. Failures other than a refused rename propagate.
void renumberExpressions();

}  // namespace tarnwick
