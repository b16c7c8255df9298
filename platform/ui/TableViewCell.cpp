/*
 * Builds a table row: a content view holding an image, a title label and, for styles other than
 * Default, a detail label, plus an optional accessory at the right edge. The accessory is either a
 * view the caller supplies or a drawn chevron or checkmark. layoutSubviews places all of these
 * from the current bounds and style, and draw paints a bottom separator that starts where the text
 * does. updateBackground combines selection, highlight and selection style into one background,
 * shaded or white. The cell is one accessibility element whose label joins its texts, unless the
 * accessory is a control, in which case that control carries the row's title.
 */
#include "platform/ui/TableViewCell.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Accessibility.h"
#include "platform/ui/Control.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Path.h"

namespace ui {

namespace {

const Color kSelectedBackground = Color::white(0.85);
const Color kDetailGrey = Color::rgb255(142, 142, 147);

// The drawn accessories: a chevron and a checkmark in the cell's tint.
class AccessoryGlyph : public View {
public:
    explicit AccessoryGlyph(TableViewCell::AccessoryType type) : type_(type) {
        // Takes no touches, so a tap on the glyph goes to the row underneath.
        setUserInteractionEnabled(false);
        // The checkmark is 14 by 14 and the chevron 8 by 14; layoutSubviews uses this size as it
        // is.
        setFrame({0, 0, type == TableViewCell::AccessoryType::Checkmark ? 14.0 : 8.0, 14});
    }
    void draw(GraphicsContext& ctx, const Rect&) override {
        Path p;
        if (type_ == TableViewCell::AccessoryType::Checkmark) {
            p.moveTo({1, 7.5});
            p.lineTo({5, 11.5});
            p.lineTo({13, 2});
            ctx.setStrokeColor(tintColor());
            ctx.setLineWidth(2);
        } else {
            p.moveTo({1.5, 1.5});
            p.lineTo({6.5, 7});
            p.lineTo({1.5, 12.5});
            // The chevron uses a fixed grey; only the checkmark follows the tint, which is why a
            // tint change redraws.
            ctx.setStrokeColor(Color::rgb255(199, 199, 204));
            ctx.setLineWidth(2);
        }
        ctx.setLineCap(LineCap::Round);
        ctx.setLineJoin(LineJoin::Round);
        ctx.stroke(p);
    }
    void tintColorDidChange() override { setNeedsDisplay(); }

private:
    TableViewCell::AccessoryType type_;
};

}  // namespace

// Starts 320 by 44; the table sets the real frame when it tiles.
TableViewCell::TableViewCell(Style style, std::string reuseIdentifier)
    : View(Rect{0, 0, 320, 44}), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    setBackgroundColor(Color::white());
    content_ = std::make_shared<View>(bounds());
    content_->setUserInteractionEnabled(true);
    addSubview(content_);
    image_ = std::make_shared<ImageView>();
    image_->setContentMode(ContentMode::ScaleAspectFit);
    content_->addSubview(image_);
    text_ = std::make_shared<Label>();
    // Hidden from accessibility because the cell reads them out itself in accessibilityLabel.
    text_->setIsAccessibilityElement(false);
    content_->addSubview(text_);
    // The Default style has no detail label, so detail_ stays null there and accessibilityLabel
    // checks for that.
    if (style_ != Style::Default) {
        detail_ = std::make_shared<Label>();
        detail_->setIsAccessibilityElement(false);
        switch (style_) {
            case Style::Value1: detail_->setTextColor(kDetailGrey); detail_->setTextAlignment(TextAlignment::Right); break;
            case Style::Value2:
                text_->setFont(Font::system(12, Font::Weight::Semibold));
                text_->setTextColor(Color::systemBlue());
                text_->setTextAlignment(TextAlignment::Right);
                detail_->setFont(Font::system(15));
                break;
            case Style::Subtitle: detail_->setFont(Font::system(12)); break;
            default: break;
        }
        content_->addSubview(detail_);
    }
    setIsAccessibilityElement(true);
}

void TableViewCell::setAccessoryType(AccessoryType t) {
    accessoryType_ = t;
    if (builtInAccessory_) builtInAccessory_->removeFromSuperview();
    builtInAccessory_.reset();
    if (t == AccessoryType::Checkmark || t == AccessoryType::DisclosureIndicator ||
        t == AccessoryType::DetailDisclosureButton) {
        builtInAccessory_ = std::make_shared<AccessoryGlyph>(
            t == AccessoryType::Checkmark ? AccessoryType::Checkmark : AccessoryType::DisclosureIndicator);
        addSubview(builtInAccessory_);
    }
    setNeedsLayout();
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> v) {
    if (accessoryView_) accessoryView_->removeFromSuperview();
    accessoryView_ = std::move(v);
    if (accessoryView_) addSubview(accessoryView_);
    // A control at the side (a switch) is what assistive technology works with; it is
    // named after the row.
    bool control = dynamic_cast<Control*>(accessoryView_.get()) != nullptr;
    setIsAccessibilityElement(!control);
    setNeedsLayout();
}

void TableViewCell::setSelectionStyle(SelectionStyle s) {
    selectionStyle_ = s;
    updateBackground();
}

void TableViewCell::setSelected(bool selected, bool) {
    selected_ = selected;
    updateBackground();
}

void TableViewCell::setHighlighted(bool highlighted, bool) {
    highlighted_ = highlighted;
    updateBackground();
}

void TableViewCell::updateBackground() {
    // SelectionStyle::None never shades, even when the cell is selected.
    bool shaded = (selected_ || highlighted_) && selectionStyle_ != SelectionStyle::None;
    setBackgroundColor(shaded ? kSelectedBackground : Color::white());
}

// Cleared so a recycled cell does not come back shaded.
void TableViewCell::prepareForReuse() {
    setSelected(false);
    setHighlighted(false);
}

void TableViewCell::layoutSubviews() {
    Rect b = bounds();
    // The accessory sits at the right edge, centred vertically; the content takes the rest.
    View* accessory = accessoryView_ ? accessoryView_.get() : builtInAccessory_.get();
    // A caller's accessory view hides the drawn glyph but keeps it, so the glyph shows again if
    // that view is removed.
    if (builtInAccessory_) builtInAccessory_->setHidden(accessoryView_ != nullptr);
    double contentRight = b.width();
    if (accessory) {
        Size s = accessory->bounds().size;
        // An accessory with empty bounds is sized with sizeThatFits.
        if (s.isEmpty()) s = accessory->sizeThatFits({b.width(), b.height()});
        double x = b.width() - kMargin - s.width;
        accessory->setFrame({x, std::round((b.height() - s.height) / 2), s.width, s.height});
        // Leaves a 5-point gap between the content and the accessory.
        contentRight = x - 5;
    }
    content_->setFrame({0, 0, contentRight, b.height()});
    double x = kMargin;
    double h = b.height();
    if (image_->image()) {
        Size s = image_->image()->size();
        // Images fit a square column: h = 44 gives side 29, so a 60 by 30 image scales by 29/60 to
        // 29 by 14.5 and sits at y = round(14.75) = 15.
        double side = std::min(h - 8, 29.0);
        double k = std::min(side / s.width, side / s.height);
        Size is{s.width * k, s.height * k};
        // Images sit in a column of one width, so titles line up whatever their images' shapes.
        image_->setFrame({x + std::round((side - is.width) / 2), std::round((h - is.height) / 2), is.width, is.height});
        x += side + kMargin;
    } else {
        image_->setFrame({});
    }
    // With an accessory the content already ends 5 before it, so no margin is added.
    double right = contentRight - (accessory ? 0 : kMargin);
    double w = std::max(0.0, right - x);
    switch (style_) {
        case Style::Default: text_->setFrame({x, 0, w, h}); break;
        case Style::Value1: {
            Size ds = detail_->text().empty() ? Size{} : detail_->sizeThatFits({w, h});
            // The Value1 detail text takes at most 60% of the width; the title gets the rest, less
            // an 8-point gap.
            double dw = std::min(ds.width, w * 0.6);
            detail_->setFrame({right - dw, 0, dw, h});
            text_->setFrame({x, 0, std::max(0.0, w - dw - 8), h});
            break;
        }
        case Style::Value2: {
            // The Value2 title column is at most 91 wide, and the detail starts 6 after it.
            double tw = std::min(91.0, w);
            text_->setFrame({x, 0, tw, h});
            detail_->setFrame({x + tw + 6, 0, std::max(0.0, w - tw - 6), h});
            break;
        }
        case Style::Subtitle: {
            double th = text_->font().lineHeight(), dh = detail_->font().lineHeight();
            bool two = !detail_->text().empty();
            // The Subtitle lines are centred as a block with a 2-point gap; with an empty detail
            // only the title is centred and the detail is hidden.
            double top = std::round((h - (two ? th + dh + 2 : th)) / 2);
            text_->setFrame({x, top, w, th});
            detail_->setFrame({x, top + th + 2, w, dh});
            detail_->setHidden(!two);
            break;
        }
    }
    // The separator begins at the text's left edge, past the image column when there is one.
    setSeparatorInset(x == kMargin ? kMargin : x);
    // A control's own accessibility label is never overwritten.
    if (accessoryView_ && !isAccessibilityElement() && accessoryView_->View::accessibilityLabel().empty())
        accessoryView_->setAccessibilityLabel(text_->text());
    setNeedsDisplay();
}

void TableViewCell::draw(GraphicsContext& ctx, const Rect&) {
    // tile turns this off for the last row of a grouped section.
    if (!showsSeparator_) return;
    ctx.setFillColor(Color::rgb255(200, 199, 204));
    ctx.fillRect({separatorInset_, bounds().height() - 0.5, bounds().width() - separatorInset_, 0.5});
}

std::string TableViewCell::accessibilityLabel() const {
    std::string own = View::accessibilityLabel();
    if (!own.empty()) return own;
    std::string s = text_->text();
    // Joins the texts with a comma: "Wi-Fi" and "Home" give "Wi-Fi, Home", and with an empty title
    // only "Home".
    if (detail_ && !detail_->text().empty()) s += (s.empty() ? "" : ", ") + detail_->text();
    return s;
}

uint64_t TableViewCell::accessibilityTraits() const {
    uint64_t t = View::accessibilityTraits();
    // A selectable row reads as a button; a checkmark or a selected row also reads as selected.
    if (selectionStyle_ != SelectionStyle::None) t |= TraitButton;
    if (accessoryType_ == AccessoryType::Checkmark || selected_) t |= TraitSelected;
    return t;
}

}  // namespace ui
